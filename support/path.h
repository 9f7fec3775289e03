#pragma once

#include <string>
#include <string_view>

namespace support {

// Lexical cleaning, without looking at the file system: runs of "/" become one, "." elements are
// dropped, ".." drops the element before it (unless that is ".." too), ".." right after the root
// is dropped, and a trailing "/" goes (except from "/" itself). The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string JoinPath(std::string_view dir, std::string_view name);

// The last element: trailing slashes removed, then everything up to the last "/" dropped.
// "" gives "." and a path of slashes only gives "/".
std::string BasePath(std::string_view path);

}  // namespace support
