#include "Platform.h"

namespace varnokt {

void Md5Begin(Md5State& s) {
    s = Md5State{};
}
void Md5Add(Md5State&, const void*, std::size_t) {}
void Md5End(Md5State&, std::uint8_t (&digest)[16]) {
    for (auto& b : digest) b = 0;
}
void Sha256Begin(Sha256State& s) {
    s = Sha256State{};
}
void Sha256Add(Sha256State&, const void*, std::size_t) {}
void Sha256End(Sha256State&, std::uint8_t (&digest)[32]) {
    for (auto& b : digest) b = 0;
}

}  // namespace varnokt
