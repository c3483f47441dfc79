// Loading our RAM program through the ROM loader and starting it.
//
// Contract
// - loadStub sends each segment as MEM_BEGIN and MEM_DATA blocks of at most kMemBlockSize; the
//   ROM stays in control, so a failure there leaves the ROM loader as it was.
// - startStub sends MEM_END (the ROM answers, then jumps) and waits at most kGreetingLimit for
//   the program's greeting; without it, it throws LoaderTimeout. From then on the chip may be
//   running anything: only a reset brings the ROM loader back.
#pragma once

#include <cstdint>

#include "tools/flasher/rom_loader.h"
#include "tools/flasher/stub_image.h"

namespace flasher {

inline constexpr std::uint32_t kMemBlockSize = 0x1800;
inline constexpr Milliseconds kGreetingLimit{1000};
// The frame the program sends once it runs.
inline constexpr std::string_view kStubGreeting = "OHAI";

void loadStub(RomLoader& loader, const StubImage& image);
void startStub(RomLoader& loader, const StubImage& image);

}  // namespace flasher
