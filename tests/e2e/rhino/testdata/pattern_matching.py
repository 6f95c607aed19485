"""Pattern matching arrived with Python 3.10: Rhino 8's Python 3.9 cannot read this."""


def kind_of_call(call):
    match call:
        case {"tool": "create_wall", "args": args}:
            return args
    return None
