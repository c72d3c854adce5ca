// SDL and the GL driver unload the libraries they opened (X11's extensions, the driver's own)
// when the window or the context goes. What those libraries still hold at exit is then
// reported by the leak checker with no module to its frames, so neither the suppressions of
// their leaks by library name nor a reader can tell them from ours. Linked into the window and
// GL test programs, and exported from them, this dlclose is the one every library's call
// reaches: nothing is unloaded, and every frame keeps its library's name to the end.
extern "C" int dlclose(void*) noexcept { return 0; }
