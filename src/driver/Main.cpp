/*
 * Makes one run's result code the exit status; a successful header dump gives 10.
 */
#include "Driver.h"
#include "platform/Platform.h"

int main(int argc, char* argv[]) {
    const varnokt::ProgramArguments arguments = varnokt::ReadProgramArguments(argc, argv);
    return static_cast<int>(varnokt::RunVarnokt(arguments.Count, arguments.Values));
}
