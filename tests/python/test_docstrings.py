"""Every public name of the package, and every public member of each public
class, carries a docstring: `help()` and editors are the first manual."""

import inspect
from typing import Any

import ambrel


def _own_doc(member: Any) -> str | None:
    # The member's own text only: inspect.getdoc would borrow a base
    # class's docstring and hide a missing one.
    if isinstance(member, (classmethod, staticmethod)):
        member = member.__func__
    doc = getattr(member, "__doc__", None)
    return doc if isinstance(doc, str) and doc.strip() else None


def _is_documentable(member: Any) -> bool:
    # Methods, properties and other descriptors; plain class data (enum
    # members, constants) takes the docstring of its type and is skipped.
    if isinstance(member, (classmethod, staticmethod, property)):
        return True
    return inspect.isroutine(member) or inspect.isdatadescriptor(member) or inspect.ismethoddescriptor(member)


def _undocumented(name: str, obj: Any) -> list[str]:
    if not (inspect.isclass(obj) or inspect.isroutine(obj)):
        return []
    missing = [] if _own_doc(obj) else [name]
    if inspect.isclass(obj):
        for member_name, member in vars(obj).items():
            if member_name.startswith("_") or not _is_documentable(member):
                continue
            if not _own_doc(member):
                missing.append(f"{name}.{member_name}")
    return missing


def test_every_public_name_and_member_has_a_docstring() -> None:
    missing = [] if _own_doc(ambrel) else ["ambrel"]
    for name in ambrel.__all__:
        missing += _undocumented(name, getattr(ambrel, name))
    assert not missing, "no docstring: " + ", ".join(missing)


def test_the_walk_finds_a_missing_docstring() -> None:
    # The check above is only as good as its walk: it must see methods,
    # class and static methods and properties, and skip private members.
    class Sample:
        """Documented."""

        def method(self) -> None:
            pass

        @classmethod
        def factory(cls) -> None:
            pass

        @staticmethod
        def helper() -> None:
            pass

        @property
        def value(self) -> int:
            return 0

        def _private(self) -> None:
            pass

        LIMIT = 3

    def function() -> None:
        pass

    assert _undocumented("Sample", Sample) == ["Sample.method", "Sample.factory", "Sample.helper", "Sample.value"]
    assert _undocumented("function", function) == ["function"]
    assert _undocumented("Gate", ambrel.Gate) == []
