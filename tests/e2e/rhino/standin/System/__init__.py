"""Stand-in for the .NET types the add-in uses to turn a captured view into
a PNG: System.IO.MemoryStream, System.Drawing.Bitmap and its PNG format,
System.Convert.ToBase64String. A bitmap is filled with one colour made from
the camera it was drawn from, so different scenes give different pictures,
and saved as a real PNG file."""
import base64
import struct
import zlib

import standin


class IO(object):
    class MemoryStream(object):
        def __init__(self):
            self.data = b""

        def ToArray(self):
            return self.data


class Drawing(object):
    class Color(object):
        @staticmethod
        def FromArgb(r, g, b):
            return (r, g, b)

    class Imaging(object):
        class ImageFormat(object):
            Png = "png"

    class Bitmap(object):
        def __init__(self, width, height, camera=None):
            self.width, self.height = width, height
            self.color = bytes(zlib.crc32(repr(camera).encode()).to_bytes(4, "big")[:3])

        def Save(self, stream, fmt):
            standin.api("Bitmap.Save", fmt)
            row = b"\0" + self.color * self.width
            raw = zlib.compress(row * self.height, 9)

            def chunk(kind, body):
                return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
            stream.data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height,
                                                                              8, 2, 0, 0, 0)) +
                           chunk(b"IDAT", raw) + chunk(b"IEND", b""))


class Convert(object):
    @staticmethod
    def ToBase64String(data):
        return base64.b64encode(data).decode("ascii")
