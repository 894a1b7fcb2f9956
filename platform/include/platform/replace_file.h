// Replacing a whole file so that its readers see the old text or the new one,
// never a part: for files that a collector reads while they are rewritten.
#pragma once

#include <string>

namespace platform {

// Writes `text` to a temporary file in the folder of `path` (a name beginning
// with '.' and without `path`'s extension, so that a collector of "*.prom"
// files skips it), mode 0644, syncs it and renames it over `path`. On failure
// the temporary file is removed and `path` is left as it was. 0 or an errno.
int ReplaceFileWith(const std::string& path, const std::string& text);

}  // namespace platform
