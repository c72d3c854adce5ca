// The one translation unit that compiles tinygltf (its options come with the
// korvath_tinygltf target: no stb image code, a loader is always installed).
#define TINYGLTF_IMPLEMENTATION
#include <tiny_gltf.h>
