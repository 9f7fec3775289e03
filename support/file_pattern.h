#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support {

// Not glob(3)/fnmatch(3): their "[!...]", locale classes, errors, sorting and dot files differ.

// Reports whether the whole of `name` matches `pattern`. "*" matches any run of characters but
// "/", "?" any one character but "/", "[...]" / "[^...]" one character that a class of single
// characters and ranges lo-hi holds / does not hold, and a backslash takes the next character
// literally. "?" and classes take one UTF-8 character (an invalid byte counts as one). A malformed
// element gives "syntax error in pattern", but only when matching reaches it.
Expected<bool> MatchPattern(std::string_view pattern, std::string_view name);

// Lists the paths that match `pattern`: the directory part (itself expanded when it holds "*", "?"
// or "[") is read, every entry name but "." and ".." is matched against the last element, and each
// match is joined to its directory. Names come sorted by bytes within each directory. A directory
// that is missing, is no directory or cannot be opened yields nothing; one whose reading fails
// gives that failure's error number text; a malformed pattern that is reached gives "syntax error
// in pattern".
Expected<std::vector<std::string>> ListMatches(std::string_view pattern);

}  // namespace support
