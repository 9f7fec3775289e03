#pragma once

#include <string>

#include "support/error.h"

namespace kubernetes {

// The namespace a service account directory names (its `namespace` file, white space around it
// trimmed). The error names the file: "service account file PATH: CAUSE".
support::Expected<std::string> ReadServiceAccountNamespace(const std::string& serviceAccountDir);

// Fails unless the directory's ca.crt can be opened: "service account file PATH: CAUSE".
support::Expected<void> CheckServiceAccountCa(const std::string& serviceAccountDir);

}  // namespace kubernetes
