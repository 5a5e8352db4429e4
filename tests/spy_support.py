"""Recording the calls a collaborator receives, for the tests."""


def spy_on(obj, operation, calls):
    """Sets a spy over `obj`'s operation `operation` on the instance: each call
    appends the operation's name to `calls`, then goes on to the operation.
    Returns `obj`."""
    inner = getattr(obj, operation)

    def spy(*args, **kwargs):
        calls.append(operation)
        return inner(*args, **kwargs)

    setattr(obj, operation, spy)
    return obj
