# Every outside library, found once and exposed as a target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(glm REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)  # the https test server
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(SDL2 REQUIRED)
if(KORVATH_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)  # the zip's DEFLATE
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)  # test servers on 127.0.0.1

# stb: headers under /usr/include/stb, implementations in Debian's libstb.
find_path(STB_INCLUDE_DIR stb_image_resize.h PATH_SUFFIXES stb REQUIRED)
find_library(STB_LIBRARY stb REQUIRED)
add_library(korvath_stb INTERFACE)
target_include_directories(korvath_stb SYSTEM INTERFACE ${STB_INCLUDE_DIR})
target_link_libraries(korvath_stb INTERFACE ${STB_LIBRARY})

# protozero and tinygltf come as headers.
find_path(PROTOZERO_INCLUDE_DIR protozero/pbf_reader.hpp REQUIRED)
add_library(korvath_protozero INTERFACE)
target_include_directories(korvath_protozero SYSTEM INTERFACE ${PROTOZERO_INCLUDE_DIR})

find_path(TINYGLTF_INCLUDE_DIR tiny_gltf.h REQUIRED)
add_library(korvath_tinygltf INTERFACE)
target_include_directories(korvath_tinygltf SYSTEM INTERFACE ${TINYGLTF_INCLUDE_DIR})
target_link_libraries(korvath_tinygltf INTERFACE nlohmann_json::nlohmann_json)
# Images are decoded by the program's own codecs, so stb's image code stays out; every
# includer must agree, since the reader's inline constructor names the default loaders.
target_compile_definitions(korvath_tinygltf INTERFACE TINYGLTF_NO_STB_IMAGE TINYGLTF_NO_STB_IMAGE_WRITE)
# One translation unit implements tinygltf, for the core and the model generator alike.
# It forms pointers into buffers from unchecked views before the image loader checks them.
add_library(korvath_tinygltf_impl STATIC ${PROJECT_SOURCE_DIR}/src/tinygltf_impl.cpp)
target_link_libraries(korvath_tinygltf_impl PUBLIC korvath_tinygltf)
if(KORVATH_SANITIZE OR KORVATH_FUZZ)
  target_compile_options(korvath_tinygltf_impl PRIVATE -fno-sanitize=pointer-overflow)
endif()

# highwayhash: only its header-only SipHash is used.
find_path(HIGHWAYHASH_INCLUDE_DIR highwayhash/sip_hash.h REQUIRED)
add_library(korvath_highwayhash INTERFACE)
target_include_directories(korvath_highwayhash SYSTEM INTERFACE ${HIGHWAYHASH_INCLUDE_DIR})

# Dear ImGui's SDL2 platform and OpenGL3 renderer backends, compiled from the package's
# example sources (the library ships without them) as third-party code: no warning flags of
# ours. The OpenGL3 backend loads GL through libepoxy, as the renderer does, instead of its
# own bundled loader.
find_path(IMGUI_BACKEND_SOURCES imgui_impl_opengl3.cpp
  PATHS /usr/share/doc/libimgui-dev/examples/backends NO_DEFAULT_PATH REQUIRED)
find_path(IMGUI_BACKEND_HEADERS imgui_impl_opengl3.h PATH_SUFFIXES imgui/backends REQUIRED)
add_library(korvath_imgui_backends STATIC
  ${IMGUI_BACKEND_SOURCES}/imgui_impl_sdl.cpp
  ${IMGUI_BACKEND_SOURCES}/imgui_impl_opengl3.cpp
)
target_include_directories(korvath_imgui_backends SYSTEM PUBLIC ${IMGUI_BACKEND_HEADERS})
target_compile_definitions(korvath_imgui_backends PRIVATE IMGUI_IMPL_OPENGL_LOADER_CUSTOM)
target_compile_options(korvath_imgui_backends PRIVATE -include epoxy/gl.h)
target_link_libraries(korvath_imgui_backends PUBLIC PkgConfig::IMGUI SDL2::SDL2 PkgConfig::EPOXY)

# tcmalloc (gperftools) as the process's allocator: its thread caches and its page heap's
# short lock keep the rebuild's threads from queueing on one heap lock, as glibc's single
# arena makes them. Not under the sanitizers, which bring their own allocator.
option(KORVATH_TCMALLOC "Use tcmalloc as the allocator" ON)
if(KORVATH_SANITIZE OR KORVATH_FUZZ OR KORVATH_TSAN)
  set(KORVATH_TCMALLOC OFF)
endif()
add_library(korvath_heap INTERFACE)
if(KORVATH_TCMALLOC)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
  # Linked into every program that links the core, even one that calls none of it.
  target_link_libraries(korvath_heap INTERFACE "-Wl,--push-state,--no-as-needed" PkgConfig::TCMALLOC "-Wl,--pop-state")
  target_compile_definitions(korvath_heap INTERFACE KORVATH_TCMALLOC=1)
endif()
