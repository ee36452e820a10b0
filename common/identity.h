#pragma once

#include <string_view>

// The launcher's identity, fixed at build time.
namespace common {

inline constexpr std::string_view PRODUCT_NAME = "Tidewell Launcher";
inline constexpr std::string_view PRODUCT_VERSION = "0.1.0";
inline constexpr std::string_view COMPANY_NAME = "fernhollow";
// Names the per-user data folder; also the desktop application id.
inline constexpr std::string_view APPLICATION_ID = "com.fernhollow.mistvalelauncher";

} // namespace common
