// korvel-plant: the collector that stores what every board announces over
// MQTT in the plant's PostgreSQL database, and the plant page over it.
//
// Run() reads the settings (plant/settings.h), starts each part by its own
// start function (the collector, the page), says READY=1 to systemd, keeps
// the watchdog fed while the parts run, and stops them on SIGINT or
// SIGTERM. Console lines go to standard output (progress) and standard
// error (failures).
#pragma once

namespace plant {

// Exit statuses of korvel-plant.
inline constexpr int kExitOK = 0;
inline constexpr int kExitStartFailed = 1;  // a part could not start (its line says why)

// Runs until a shutdown signal; returns the exit status.
[[nodiscard]] int Run();

}  // namespace plant
