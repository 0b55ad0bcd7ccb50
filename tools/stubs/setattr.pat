# Attribute assignment on geometries behaves as on any object (the native
# slot only lets the caches know of a class assigned to a geometry): the
# stubs declare nothing for it, so that type checkers keep checking names.
vorn\.field\.geometry\.\w+\.\w+\.__(set|del)attr__$:

