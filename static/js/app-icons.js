/* Vorna admin page: icon sets of the built-in applications.
   Loaded in its place in the page so the script order stays fixed; its module
   arrives with its own change. */
