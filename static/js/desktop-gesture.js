/* Vorna admin page: touch long-press gesture of the desktop.
   Loaded in its place in the page so the script order stays fixed; its module
   arrives with its own change. */
