/* A shared library with nothing in it, used as an existing entry of an inherited
 * LD_PRELOAD list. */
int tavo_empty_preload_marker;
