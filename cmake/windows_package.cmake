# The zip.
