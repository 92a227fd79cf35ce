/* Vorna admin page: desktop link items and their probes.
   Loaded in its place in the page so the script order stays fixed; its module
   arrives with its own change. */
