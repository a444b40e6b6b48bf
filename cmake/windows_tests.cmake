# Tests under wine (filled below).
