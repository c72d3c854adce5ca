#pragma once
// The Track tab's test-drive row: start a drive and choose the car. The choice lives in the
// App (car_path, and the prepared car kept between drives), never in the project: it is not
// saved and takes no undo step.

#include "app.hpp"
#include "host.hpp"

namespace korvath {

// "Test drive (V)" (disabled while a drive is being prepared) starts a drive; "Car…" asks
// for a glTF file ("glTF": glb, gltf) and, when one is chosen, drops the kept car, takes the
// file (read when the next drive starts) and says "Test drive car: {} (loads when you
// drive)"; a cancel changes nothing. "Bundled car", shown only while a file is chosen, goes
// back to the compiled-in car and drops the kept one.
void show_test_drive_row(App& app, Host& host);

}  // namespace korvath
