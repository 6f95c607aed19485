"""Stand-in for the parts of RhinoCommon that the add-in calls: RhinoApp
(its version, idle event and command line), RhinoMath.UnitScale, the unit
systems, the command aliases and the 3dm write options."""
import standin


class UnitSystem(object):
    Millimeters = "mm"


class RhinoMath(object):
    @staticmethod
    def UnitScale(frm, to):
        standin.api("RhinoMath.UnitScale", frm, to)
        return standin.doc.unit_scale


class _App(type):
    @property
    def Idle(cls):
        return standin.idle

    @Idle.setter
    def Idle(cls, value):
        standin.idle = value


class RhinoApp(metaclass=_App):
    Version = "8.9.24194.18121"

    @staticmethod
    def WriteLine(text):
        standin.api("RhinoApp.WriteLine", text)
        standin.lines.append(text)


class _Aliases(object):
    def __init__(self):
        self.macros = {}

    def IsAlias(self, name):
        return name in self.macros

    def Add(self, name, macro):
        standin.api("CommandAliasList.Add", name, macro)
        self.macros[name] = macro
        return True

    def SetMacro(self, name, macro):
        standin.api("CommandAliasList.SetMacro", name, macro)
        self.macros[name] = macro
        return True


class ApplicationSettings(object):
    CommandAliasList = _Aliases()


class FileIO(object):
    class FileWriteOptions(object):
        pass


class DocObjects(object):
    class EarthAnchorPoint(object):
        pass


class Display(object):
    class ViewCapture(object):
        """Draws the view into a bitmap as big as asked for."""

        def CaptureToBitmap(self, view):
            standin.api("ViewCapture.CaptureToBitmap", view.ActiveViewport.Name, self.Width, self.Height)
            import System
            return System.Drawing.Bitmap(self.Width, self.Height, standin.doc.views.get(view.ActiveViewport.Name))


class Geometry(object):
    """Points, vectors, and mass properties of a stand-in Brep (rs.coercebrep): its volume from
    its faces, less what Boolean differences took away, and its area."""

    class Point3d(tuple):
        def __new__(cls, x, y, z):
            return tuple.__new__(cls, (float(x), float(y), float(z)))

        @property
        def Z(self):
            return self[2]

    Vector3d = Point3d

    class VolumeMassProperties(object):
        def __init__(self, volume):
            self.Volume = volume

        @staticmethod
        def Compute(brep):
            standin.api("VolumeMassProperties.Compute", brep)
            if not brep.IsSolid:
                return None
            return Geometry.VolumeMassProperties(standin.volume_of({"geometry": brep.geometry}))

    class AreaMassProperties(object):
        def __init__(self, area):
            self.Area = area

        @staticmethod
        def Compute(brep):
            standin.api("AreaMassProperties.Compute", brep)
            import shapes
            return Geometry.AreaMassProperties(sum(shapes.face_area(f) for f in brep.geometry["faces"]))
