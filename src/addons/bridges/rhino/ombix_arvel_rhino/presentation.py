"""Pictures of the model for the platform, without Rhino: which scenes a
page holds, and how many pictures fit in one answer (the hub's line limit
is 2 MiB and each picture at most 2,000,000 Base64 characters)."""

PICTURE_LIMIT = 2000000
# What the pictures of one answer may take, leaving room for the rest of the line.
ANSWER_BUDGET = 1800000


def page(scenes, offset, limit):
    return list(scenes[offset:offset + limit])


class Images(object):
    def __init__(self, budget=ANSWER_BUDGET):
        self.items = []
        self._left = budget

    def add(self, scene, width, height, png):
        """Takes the picture when it fits; False once one does not."""
        if len(png) > PICTURE_LIMIT or len(png) > self._left:
            return False
        self._left -= len(png)
        self.items.append({"scene": scene[:255], "width": width, "height": height, "png": png})
        return True
