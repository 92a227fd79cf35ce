/* Vorna admin page: media preview windows.
   Loaded in its place in the page so the script order stays fixed; its module
   arrives with its own change. */
