#include "driver/Run.h"

int main(int argc, char* argv[]) {
    return static_cast<int>(varnokt::RunVarnokt(argc, argv));
}
