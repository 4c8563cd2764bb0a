#!/usr/bin/env python3
"""Writes assets/images/world_land.svg: the land of the world (Natural Earth 1:110m, public domain, taken from
the npm package world-atlas) in the map's projection: longitude -180..180 across, latitude 85 N..65 S down, a
2:1 box. Run by hand; the build never needs the registry.

    tools/worldmap/make_world_land.py            (needs npm and network access)
"""
import json
import os
import subprocess
import sys
import tarfile
import tempfile

VERSION = "2.0.2"
WIDTH, HEIGHT = 720, 360
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def fetch_topology():
    work = tempfile.mkdtemp()
    subprocess.run(["npm", "pack", f"world-atlas@{VERSION}"], cwd=work, check=True, capture_output=True)
    with tarfile.open(os.path.join(work, f"world-atlas-{VERSION}.tgz")) as archive:
        member = archive.extractfile("package/land-110m.json")
        return json.load(member)


def decode_arcs(topology):
    scale_x, scale_y = topology["transform"]["scale"]
    shift_x, shift_y = topology["transform"]["translate"]
    arcs = []
    for arc in topology["arcs"]:
        x = y = 0
        points = []
        for dx, dy in arc:
            x += dx
            y += dy
            points.append((x * scale_x + shift_x, y * scale_y + shift_y))
        arcs.append(points)
    return arcs


def ring_points(ring, arcs):
    points = []
    for index in ring:
        arc = arcs[index] if index >= 0 else list(reversed(arcs[~index]))
        # Consecutive arcs share their joining point.
        points.extend(arc if not points else arc[1:])
    return points


def project(longitude, latitude):
    x = (longitude + 180.0) / 360.0 * WIDTH
    y = min(max(85.0 - latitude, 0.0), 150.0) / 150.0 * HEIGHT
    return x, y


def main():
    topology = fetch_topology()
    arcs = decode_arcs(topology)
    paths = []
    for geometry in topology["objects"]["land"]["geometries"]:
        polygons = geometry["arcs"] if geometry["type"] == "MultiPolygon" else [geometry["arcs"]]
        for polygon in polygons:
            outer = ring_points(polygon[0], arcs)
            # Antarctica lies below the box's lower edge; it would only draw a flat band there.
            if max(lat for _, lat in outer) < -60.0:
                continue
            for ring in polygon:
                # Rings that cross the antimeridian are unwrapped into one continuous outline and drawn a
                # second time shifted by a whole turn, so each half shows at its own edge of the box.
                unwrapped = []
                for lon, lat in ring_points(ring, arcs):
                    if unwrapped:
                        previous = unwrapped[-1][0]
                        while lon - previous > 180.0:
                            lon -= 360.0
                        while lon - previous < -180.0:
                            lon += 360.0
                    unwrapped.append((lon, lat))
                shifts = [0.0]
                if min(lon for lon, _ in unwrapped) < -180.0:
                    shifts.append(360.0)
                if max(lon for lon, _ in unwrapped) > 180.0:
                    shifts.append(-360.0)
                for shift in shifts:
                    points = [project(lon + shift, lat) for lon, lat in unwrapped]
                    paths.append("M" + "L".join(f"{x:.1f} {y:.1f}" for x, y in points) + "Z")
    svg = (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
        f'viewBox="0 0 {WIDTH} {HEIGHT}" preserveAspectRatio="none">'
        f'<path fill="#1A2540" stroke="#24324F" stroke-width="0.6" fill-rule="evenodd" d="{"".join(paths)}"/>'
        "</svg>\n"
    )
    with open(os.path.join(ROOT, "assets", "images", "world_land.svg"), "w") as out:
        out.write(svg)
    print(f"world_land.svg: {len(paths)} rings, {len(svg)} bytes")


if __name__ == "__main__":
    sys.exit(main())
