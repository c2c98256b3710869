/* The one translation unit that compiles the SVG parser and rasteriser. The headers come from a
   source package (scripts/fetch-nanosvg.sh) and expect the C library headers already included. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Their copy marks a qsort callback with a calling-convention macro of their own. */
#define SDLCALL

#define NANOSVG_IMPLEMENTATION
#include <nanosvg.h>
#define NANOSVGRAST_IMPLEMENTATION
#include <nanosvgrast.h>
