"""Screenshots read as pixels: colours, bounding boxes and crops of a captured PNG."""

import collections
import sys

# ---------------------------------------------------------------- screenshots


CAPTURE_SCRIPT = r"""
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
out, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:6])
root = Gdk.get_default_root_window()
rw, rh = root.get_width(), root.get_height()
if w <= 0 or h <= 0:
    x, y, w, h = 0, 0, rw, rh
x0, y0 = max(0, x), max(0, y)
x1, y1 = min(rw, x + w), min(rh, y + h)
if x1 <= x0 or y1 <= y0:
    sys.exit("region outside the screen")
pixbuf = Gdk.pixbuf_get_from_window(root, x0, y0, x1 - x0, y1 - y0)
if pixbuf is None:
    sys.exit("capture failed")
pixbuf.savev(out, "png", [], [])
"""


class Shot:
    """A captured PNG with simple pixel queries (RGB, alpha ignored)."""

    def __init__(self, path):
        import gi

        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf

        pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
        self.path = path
        self.width = pixbuf.get_width()
        self.height = pixbuf.get_height()
        self._stride = pixbuf.get_rowstride()
        self._channels = pixbuf.get_n_channels()
        self._pixels = pixbuf.get_pixels()

    def pixel(self, x, y):
        offset = y * self._stride + x * self._channels
        return tuple(self._pixels[offset:offset + 3])

    def _row(self, y):
        start = y * self._stride
        return self._pixels[start:start + self.width * self._channels]

    def _sample(self, step):
        for y in range(0, self.height, step):
            row = self._row(y)
            for offset in range(0, len(row), self._channels * step):
                yield row[offset], row[offset + 1], row[offset + 2]

    def colours(self, step=1):
        return collections.Counter(self._sample(step))

    def dominant(self, step=2):
        return self.colours(step).most_common(1)[0][0]

    def is_uniform(self, step=1):
        first = self.pixel(0, 0)
        return all(colour == first for colour in self._sample(step))

    def count(self, rgb, tol=0, step=1):
        r, g, b = rgb
        return sum(
            1 for (pr, pg, pb) in self._sample(step) if abs(pr - r) <= tol and abs(pg - g) <= tol and abs(pb - b) <= tol
        )

    def has(self, rgb, tol=0, step=1):
        if tol == 0 and step == 1:
            return self.bbox(rgb) is not None
        return self.count(rgb, tol, step) > 0

    def bbox(self, rgb):
        """Inclusive bounding box (x0, y0, x1, y1) of the exact colour, or None."""
        if self._channels == 3:
            needle = bytes(rgb)
        else:
            needle = None
        box = None
        for y in range(self.height):
            row = self._row(y)
            xs = self._find_in_row(row, rgb, needle)
            if xs is None:
                continue
            first, last = xs
            if box is None:
                box = [first, y, last, y]
            else:
                box = [min(box[0], first), box[1], max(box[2], last), y]
        return tuple(box) if box else None

    def _find_in_row(self, row, rgb, needle):
        channels = self._channels
        if needle is None:
            hits = [i // channels for i in range(0, len(row), channels) if tuple(row[i:i + 3]) == tuple(rgb)]
            return (hits[0], hits[-1]) if hits else None
        first = last = None
        index = row.find(needle)
        while index != -1:
            if index % channels == 0:
                first = index // channels
                break
            index = row.find(needle, index + 1)
        if first is None:
            return None
        index = row.rfind(needle)
        while index != -1:
            if index % channels == 0:
                last = index // channels
                break
            index = row.rfind(needle, 0, index + len(needle) - 1)
        return first, last

    def crop(self, x, y, w, h):
        """A new Shot of a part of this one (written next to it)."""
        import gi

        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf

        pixbuf = GdkPixbuf.Pixbuf.new_from_file(self.path).new_subpixbuf(x, y, w, h)
        path = "%s.crop-%d-%d-%d-%d.png" % (self.path[:-4], x, y, w, h)
        pixbuf.savev(path, "png", [], [])
        return Shot(path)


Geometry = collections.namedtuple("Geometry", "x y width height")
