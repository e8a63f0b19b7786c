#pragma once

// Inside the ISO 9660 layer: the path table in memory is dropped with the layer's state.

namespace varnokt {

void ForgetPathTable();

}  // namespace varnokt
