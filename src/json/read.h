// The front door for reading JSON. Everything outside json/ that reads JSON text or values
// includes this header, not the parts behind it:
//   - the checking pass: valid_json (with the outline of an object's members), the canonical
//     text of a value (canonical_json), the one nesting limit (MAX_JSON_DEPTH);
//   - finding the members and elements of checked text (json_members, json_elements, ...),
//     and an object's members as a sorted value holds them (ObjectText);
//   - reading a kind of value from a tree (read_value) or from checked text (read_value_text),
//     RawJson for content carried as its canonical text, BorrowedText for a large string read
//     where it stands, LazyList for a long list read one element at a time, and the reader's
//     refusal texts;
//   - stored text read back as a tree (parse_stored_json, parse_json_or_empty_object).
#pragma once

#include "json/borrowed_text.h"
#include "json/canonical.h"
#include "json/depth.h"
#include "json/lazy_list.h"
#include "json/object_text.h"
#include "json/raw_json.h"
#include "json/reader_messages.h"
#include "json/scan.h"
#include "json/value_kinds.h"
#include "json/value_text.h"
