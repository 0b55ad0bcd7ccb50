"""The risk field, its geometries and its quadtree."""
