"""The vorn command line.

    vorn render FIELD -o risk.png [--resolution N] [--margin M]
    vorn route FIELD ROUTE [--step S]
    vorn info FIELD
    vorn demo [-o vorn-demo.png]

FIELD is an RGeoJSON file (see vorn.io). ROUTE is a JSON file holding a list
of [x, y] vertices, a GeoJSON LineString or a Feature of one, or a text file
with one "x y" (or "x,y") vertex per line.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections import Counter
from typing import Any

import numpy as np
import numpy.typing as npt

from vorn.field.perilmap import PerilMap

from vorn import __version__, io

# Above this many geometries a raster is evaluated through a quadtree.
_TREE_THRESHOLD = 64
# Width of rendered figures, in inches at 100 dpi.
_FIG_WIDTH = 8.0
_DPI = 100


class CommandError(Exception):
    """A failure reported to the user as one line, without a traceback."""


# ---- helpers -----------------------------------------------------------------------


def _figure_height(aspect: float) -> float:
    return float(np.clip(_FIG_WIDTH * aspect, 2.0, 16.0))


def figure_pixels(field: PerilMap, resolution: int, margin: float) -> tuple[int, int]:
    """(width, height) in pixels of the PNG that render() writes."""
    size = np.asarray(field.size, dtype=float)
    # the row count of PerilMap.to_image, which gives at least one row
    rows = max(1, int(resolution * (size[1] + 2 * margin) / (size[0] + 2 * margin)))
    return int(round(_FIG_WIDTH * _DPI)), int(round(_figure_height(rows / resolution) * _DPI))


def _pyplot() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise CommandError(
            "rendering needs matplotlib; install it with: pip install 'vorn[plot]'"
        ) from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _draw_geometry(ax: Any, geometry: Any) -> None:
    kind = type(geometry).RGJType
    style: dict[str, Any] = dict(color="#0b3954", lw=1.6)
    if kind == "Point":
        x, y = geometry.coordinates
        ax.plot([x], [y], "o", ms=4, color="#0b3954")
    elif kind == "MultiPoint":
        c = np.asarray(geometry.coordinates)
        ax.plot(c[:, 0], c[:, 1], ".", ms=5, color="#0b3954")
    elif kind == "LineString":
        c = np.asarray(geometry.coordinates)
        ax.plot(c[:, 0], c[:, 1], **style)
    elif kind == "MultiLineString":
        for part in geometry.coordinates:
            c = np.asarray(part)
            ax.plot(c[:, 0], c[:, 1], **style)
    elif kind == "GeometryCollection":
        for member in geometry.rgjs:
            _draw_geometry(ax, member)


def render(field: PerilMap, out: Any, resolution: int = 400, margin: float | None = None,
           title: str | None = None,
           route: npt.NDArray[np.float64] | None = None) -> tuple[int, int]:
    """Draw the field's risk raster with its geometries on top into a PNG.

    Parameters
    ----------
    field : PerilMap
        The field; one of more than 64 geometries gets a quadtree first.
    out : str, path-like or binary file
        Where matplotlib saves the PNG.
    resolution : int, optional
        Raster columns.
    margin : float or None, optional
        Room around the field, in field units; None takes 5% of its size.
    title : str or None, optional
        The figure's title; None says how many geometries there are.
    route : (k, 2) array or None, optional
        A route drawn on top.

    Returns
    -------
    (int, int)
        The PNG's width and height in pixels (as ``figure_pixels`` gives).

    Raises
    ------
    CommandError
        matplotlib is missing, or the field has no extent to draw.
    """
    plt = _pyplot()
    if field.size is None or field.center_point is None:
        raise CommandError("the field has no extent to draw (is it empty?)")
    if margin is None:
        # 5% of the field, and some room around a field of zero size
        margin = 0.05 * float(np.max(field.size)) or 1.0
    if len(field) > _TREE_THRESHOLD and field.quadtree is None:
        field.enable_quadtree()
    image, extent = field.to_image(resolution, margin=margin, max_depth=8)
    width, height = figure_pixels(field, resolution, margin)
    fig = plt.figure(figsize=(width / _DPI, height / _DPI), dpi=_DPI)
    ax = fig.add_axes([0.08, 0.08, 0.8, 0.84])
    cax = fig.add_axes([0.9, 0.08, 0.025, 0.84])
    shown = ax.imshow(image, extent=extent, origin="upper", cmap="YlOrRd", vmin=0.0,
                      vmax=1.0, interpolation="bilinear")
    for geometry in field:
        _draw_geometry(ax, geometry)
    if route is not None:
        ax.plot(route[:, 0], route[:, 1], "--", color="#1b998b", lw=2, label="route")
        ax.legend(loc="upper right")
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_aspect("auto")
    ax.set_title(title or f"risk of {len(field)} geometries")
    fig.colorbar(shown, cax=cax, label="risk")
    fig.savefig(out, dpi=_DPI)
    plt.close(fig)
    return width, height


def read_route(path: Any) -> npt.NDArray[np.float64]:
    """Route vertices from a JSON or text file, as a (k, 2) array.

    Raises
    ------
    CommandError
        The file cannot be read or holds no usable route.
    """
    try:
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
    except OSError as e:
        raise CommandError(f"cannot read route {path}: {e.strerror or e}") from None
    try:
        doc = json.loads(text)
    except json.JSONDecodeError:
        rows: list[list[float]] = []
        for number, line in enumerate(text.splitlines(), 1):
            values = line.split("#", 1)[0].replace(",", " ").split()
            if not values:
                continue
            if len(values) != 2:
                raise CommandError(f"{path}, line {number}: expected two numbers, got {len(values)}")
            try:
                rows.append([float(v) for v in values])
            except ValueError:
                raise CommandError(f"{path}, line {number}: not a number") from None
        doc = rows
    if isinstance(doc, dict) and doc.get("type") == "Feature":
        doc = doc.get("geometry") or {}
    if isinstance(doc, dict):
        if doc.get("type") != "LineString":
            raise CommandError(f"{path}: a route must be a LineString, got {doc.get('type')!r}")
        doc = doc.get("coordinates")
    try:
        route = np.asarray(doc, dtype=float)
    except (TypeError, ValueError):
        raise CommandError(f"{path}: a route is a list of [x, y] vertices") from None
    if route.ndim != 2 or route.shape[1] != 2 or len(route) < 1:
        raise CommandError(f"{path}: a route is a list of at least one [x, y] vertex")
    if not np.all(np.isfinite(route)):
        raise CommandError(f"{path}: the route has non-finite coordinates")
    return route


def route_report(field: PerilMap, route: npt.NDArray[np.float64],
                 step: float | None = None) -> list[str]:
    """Lines describing the risk along a route (integrated and highest).

    Raises
    ------
    CommandError
        The step is not positive.
    """
    length = float(np.sum(np.hypot(*np.diff(route, axis=0).T))) if len(route) > 1 else 0.0
    if step is None:
        step = max(length / 10000.0, 1e-9)
    elif not step > 0:
        raise CommandError(f"--step must be positive, got {step}")
    if len(field) > _TREE_THRESHOLD and field.quadtree is None:
        field.enable_quadtree()
    area = field.estimate_route_area(route, step=step, max_depth=8)
    highest = field.estimate_route_highest_risk(route, step=step, max_depth=8)
    return [
        f"route: {len(route)} vertices, length {length:.6g}, sampled every {step:.6g}",
        f"integrated risk: {float(area):.6g}",
        f"highest risk: {float(highest):.6g}",
    ]


def info_report(field: PerilMap, name: str = "field") -> list[str]:
    """Lines describing a field: its geometry types, extent, centre and names."""
    kinds = Counter(str(getattr(type(g), "RGJType", type(g).__name__)) for g in field)
    lines = [f"{name}: {len(field)} geometries"]
    for kind, count in sorted(kinds.items()):
        lines.append(f"  {kind}: {count}")
    if len(field):
        (x0, y0), (x1, y1) = np.asarray(field.bbox, dtype=float)
        lines.append(f"extent: x {x0:.6g} .. {x1:.6g}, y {y0:.6g} .. {y1:.6g}")
        cx, cy = np.asarray(field.center_point, dtype=float)
        size = np.asarray(field.size, dtype=float)
        lines.append(f"centre: ({cx:.6g}, {cy:.6g}), size {' x '.join(f'{s:.6g}' for s in size)}")
    given = [g.properties.get("name") for g in field if isinstance(g.properties, dict)]
    names = [str(n) for n in given if n is not None and n != ""]
    if names:
        lines.append("named: " + ", ".join(names[:12]) + (" ..." if len(names) > 12 else ""))
    if field.extra_info:
        lines.append("document members: " + ", ".join(sorted(map(str, field.extra_info))))
    return lines


def _read_field(path: str) -> PerilMap:
    try:
        return io.read(path)
    except FileNotFoundError:
        raise CommandError(f"no such file: {path}") from None
    except OSError as e:
        raise CommandError(f"cannot read {path}: {e.strerror or e}") from None


# ---- commands ----------------------------------------------------------------------


def cmd_render(args: argparse.Namespace) -> None:
    if args.resolution < 1:
        raise CommandError(f"--resolution must be a positive integer, got {args.resolution}")
    if args.margin is not None and not args.margin >= 0:
        raise CommandError(f"--margin must be a number >= 0, got {args.margin}")
    field = _read_field(args.field)
    width, height = render(field, args.output, resolution=args.resolution, margin=args.margin)
    print(f"wrote {args.output} ({width} x {height} pixels)")


def cmd_route(args: argparse.Namespace) -> None:
    field = _read_field(args.field)
    for line in route_report(field, read_route(args.route), args.step):
        print(line)


def cmd_info(args: argparse.Namespace) -> None:
    for line in info_report(_read_field(args.field), args.field):
        print(line)


def cmd_demo(args: argparse.Namespace) -> None:
    from vorn import data

    field = io.read(data.path("harbour.json"))
    route = read_route(data.path("harbour_route.json"))
    for line in info_report(field, "demo harbour"):
        print(line)
    for line in route_report(field, route):
        print(line)
    width, height = render(field, args.output, resolution=args.resolution,
                           title="vorn demo: harbour risk field", route=route)
    print(f"wrote {args.output} ({width} x {height} pixels)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="vorn", description="Risk fields for route planning.")
    parser.add_argument("--version", action="version", version=f"vorn {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("render", help="draw a field's risk raster into a PNG")
    p.add_argument("field", help="RGeoJSON file of the field")
    p.add_argument("-o", "--output", required=True, help="PNG file to write")
    p.add_argument("--resolution", type=int, default=400, help="raster columns (default 400)")
    p.add_argument("--margin", type=float, default=None,
                   help="margin around the field, in field units (default 5%% of its size)")
    p.set_defaults(run=cmd_render)

    p = sub.add_parser("route", help="integrated and highest risk along a route")
    p.add_argument("field", help="RGeoJSON file of the field")
    p.add_argument("route", help="route file: JSON vertices or LineString, or text 'x y' lines")
    p.add_argument("--step", type=float, default=None,
                   help="sampling step (default: the route length / 10000)")
    p.set_defaults(run=cmd_route)

    p = sub.add_parser("info", help="counts, extent and types of a field")
    p.add_argument("field", help="RGeoJSON file of the field")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("demo", help="render the bundled harbour example")
    p.add_argument("-o", "--output", default="vorn-demo.png", help="PNG file (default vorn-demo.png)")
    p.add_argument("--resolution", type=int, default=400, help="raster columns (default 400)")
    p.set_defaults(run=cmd_demo)
    return parser


def main(argv: list[str] | None = None) -> int:
    """Run the command line; returns the exit status (0, or 1 after an error)."""
    args = build_parser().parse_args(argv)
    try:
        args.run(args)
    except CommandError as e:
        print(f"vorn: error: {e}", file=sys.stderr)
        return 1
    except (ValueError, TypeError, KeyError, RuntimeError, OSError, MemoryError) as e:
        message = str(e).splitlines()[0] if str(e) else type(e).__name__
        print(f"vorn: error: {message}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
