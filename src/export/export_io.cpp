#include "export/export_io.hpp"

#include <cerrno>

#include "file_io.hpp"

namespace korvath::export_io {

namespace fs = std::filesystem;

Error errno_error() { return errno_message(errno); }

bool is_plain_relative(const fs::path& path) {
    if (path.empty() || path.has_root_path()) return false;
    for (const fs::path& part : path) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

Error stopped_error() { return Error{"The export was stopped."}; }

}  // namespace korvath::export_io
