/* Vorna admin page: tunnels and managed tools.
   Loaded in its place in the page so the script order stays fixed; its module
   arrives with its own change. */
