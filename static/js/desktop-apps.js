/* Vorna admin page: built-in desktop application list.
   Loaded in its place in the page so the script order stays fixed; its module
   arrives with its own change. */
