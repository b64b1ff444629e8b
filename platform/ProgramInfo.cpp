/*
 * Scans the arguments after the program name in order. The first --version, --help or -h found
 * decides what is printed to stdout, and later arguments are not examined.
 */
#include "platform/ProgramInfo.h"

#include <cstdio>
#include <cstring>

namespace talvik {

bool AnswerProgramInfo(int argc, char** argv, const char* program, const char* usage)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", program, TALVIK_VERSION);
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s", usage);
            return true;
        }
    }
    return false;
}

}  // namespace talvik
