#pragma once
// The test drive's view: one frame of driving, drawn over the whole window.

#include "drive/audio.hpp"
#include "drive/session.hpp"
#include "host.hpp"
#include "scene.hpp"
#include "terrain.hpp"

namespace korvath {

// Runs one frame of the drive in `rect` with the current scene, writing the sound's
// parameters when given (null: no sound). False when the user leaves the drive.
bool drive_frame(DriveSession& drive, Host& host, ScreenRect rect, SharedScene scene, DriveAudioParams* audio);

}  // namespace korvath
