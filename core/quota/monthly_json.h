// The settings side of the monthly estimate, which reads JSON values: include from .cpp files.
#pragma once
#include <string>
#include <vector>

#include "core/jsonio.h"

namespace quota::monthly {

// The usable SSH targets of a `usage_remotes` value, in order: strings shorter than 256 bytes,
// after an optional "ssh://" prefix not empty, not beginning with "-" and made only of ASCII
// letters, digits and "%-.:@_". Anything else (other types included) is skipped.
std::vector<std::string> remotes(const jsonio::Json& usage_remotes);

}  // namespace quota::monthly
