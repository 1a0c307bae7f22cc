#pragma once

namespace tesra {

// The version the native engine reports to its host.
inline constexpr const char* kBackendVersion = "0.5.3";

}  // namespace tesra
