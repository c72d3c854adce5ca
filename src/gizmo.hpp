#pragma once
// The 3D transform gizmo of the selected prop.

namespace korvath {

// What the gizmo keeps between frames. (Its fields come with the props in the viewport.)
struct GizmoState {};

}  // namespace korvath
