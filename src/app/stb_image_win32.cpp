// stb_image's implementation for the Windows build. On Linux Debian's libstb
// already contains it; there is no such library for the cross compiler. Only
// PNG is needed (the embedded images).
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>
