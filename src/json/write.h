// The front door for writing JSON. Everything outside json/ that writes JSON text or answer
// values includes this header, not the parts behind it: the one text writer (to_json_text),
// the float forms (json_float_text, plain_float_text), a kind of value as an answer value
// (write_value), and RawJson's answer node.
#pragma once

#include "json/float_text.h"
#include "json/raw_json.h"
#include "json/text.h"
#include "json/value_kinds.h"
