#pragma once
// --version and --help of every program and tool, answered before anything
// else starts (no display, no settings, no database).
namespace talvik {

// Prints the version or the usage when argv holds --version or --help and
// returns true: the program then ends with 0.
bool AnswerProgramInfo(int argc, char** argv, const char* program, const char* usage);

}  // namespace talvik
