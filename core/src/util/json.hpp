#pragma once
// The strict JSON reader (json_value.hpp: parse into a value that keeps
// member order, repeated keys and positions; json_decode.hpp: declarative
// record decoding with the reader's error texts) and the writers
// (json_write.hpp). See json.md for why the reader is not a plain DOM parse.

#include "util/json_decode.hpp"
#include "util/json_value.hpp"
#include "util/json_write.hpp"
