#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace updater {

// Input name -> the text the server puts in place of "${NAME}" when it imports a model.
using InputValues = std::map<std::string, std::string, std::less<>>;

enum class StoredComparison : uint8_t {
  Same,         // an import of the model would store what the server holds
  Different,    // it would store something else
  Undecidable,  // a text is not one JSON object, holds invalid UTF-8 or a number whose exponent
                // has more than 15 digits
};

// Compares `stored`, the "dashboard" value of the server's answer to GET /api/dashboards/uid/UID,
// with `model`, the model an import request sends, as the server stores a model:
// - in every string value of the model (never in a name), each "${NAME}" of an input is replaced
//   by its value; a match runs from "${" to the first "}" after at least one character, with no
//   line break inside, and one that names no input stays as written ("${${X}}", "${X:text}");
// - the top-level "__inputs", "__requires", "__elements", "id" and "version" of either text are
//   left out, and so is the model's "uid": the stored "uid" must be `uid`, the one asked for;
//   the model's "__inputs" are left out of every object below too, as its import drops them;
// - objects are unordered (of a repeated name the last member counts), arrays ordered, strings
//   equal by their decoded characters and numbers by their exact decimal values (1, 1.0, 10e-1;
//   never through doubles, so 9007199254740993 is not 9007199254740992; a zero's sign counts).
// Only the values compared are read for numbers: a dropped member is checked for syntax alone.
StoredComparison CompareStoredModel(std::string_view stored, std::string_view model, std::string_view uid,
                                    const InputValues& inputs);

}  // namespace updater
