// The embedded database engine keeps its lock tables, and a mutex that every
// process on the machine shares, in files of one folder (/tmp/firebird). A
// station that a test kills while it holds that mutex would leave every later
// engine on the machine waiting for ever. So each test program, and the
// programs it starts, which must share its locks, get a folder of their own.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace {

class PrivateEngineLocks {
public:
    PrivateEngineLocks()
    {
        if (std::getenv("FIREBIRD_LOCK") != nullptr) return;  // a caller chose already
        char name[] = "/tmp/talvik-fblock.XXXXXX";
        if (::mkdtemp(name) == nullptr) return;
        dir_ = name;
        ::setenv("FIREBIRD_LOCK", name, 1);
    }
    ~PrivateEngineLocks()
    {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    PrivateEngineLocks(const PrivateEngineLocks&) = delete;
    PrivateEngineLocks& operator=(const PrivateEngineLocks&) = delete;

private:
    std::string dir_;
};

const PrivateEngineLocks locks;

}  // namespace
