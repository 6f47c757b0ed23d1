// Service addresses as the front end's URL parser (WHATWG) reads them, so that an address the
// page accepts is one the program reaches too. libcurl reads URLs by stricter rules of its
// own; the few differences that matter for typed or pasted addresses are mended here first.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo {

// `text` without the C0 control characters and blanks at either end, and without any tab, line
// feed or carriage return inside.
std::string strip_url_text(std::string_view text);

// An address in the form libcurl parses as the page would: stripped as above; for http and
// https, the scheme lower-cased, any run of '/' or '\' after "http:" read as "//" (so
// `http:host` is `http://host`), '\' in the path read as '/', and blanks, controls and the
// other characters a URL may not hold percent-encoded in the path, query and fragment. An
// http or https address without a host fails ("invalid URL: No host part in the URL") before
// anything is looked up. Text with another scheme, or none, comes back only stripped: the
// HTTP client refuses it.
Result<std::string> normalize_http_url(std::string_view text);

}  // namespace kelmo
