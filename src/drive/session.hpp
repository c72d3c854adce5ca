#pragma once
// One test drive: everything the drive view carries from frame to frame.

namespace korvath {

// Built on the drive-preparation job, kept by the editor while the drive runs. (Its fields
// come with the drive set-up.)
struct DriveSession {};

}  // namespace korvath
