"""Type information of the animctrl module (the module itself is compiled)."""
import os
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str
has_importer: bool

PathLike = Union[str, "os.PathLike[str]"]

class Error(Exception): ...

class LoadError(Error):
    findings: List["Finding"]
    source: str

class ImportFileError(Error):
    warnings: List[str]

class ClosedError(Error): ...
class LoadWarning(UserWarning): ...

class Finding(NamedTuple):
    path: str
    message: str

class RootMotion(NamedTuple):
    position: Tuple[float, float, float]
    rotation: Tuple[float, float, float, float]

class ImportResult(NamedTuple):
    definition: str
    bones: int
    clips: List[str]
    warnings: List[str]

class Event:
    type: int
    kind: str
    source: int
    time: float

class ClipPlaybackEvent(Event):
    owner: str
    clip: str
    loop: bool
    clip_time: float
    duration: float

class ClipTagEvent(Event):
    name: str
    flags: Tuple[int, int, int]
    values: Tuple[float, float, float, float]

class ClipRecordsEvent(Event):
    first: List[bytes]
    second: List[bytes]

class ClipValueEvent(Event):
    value: int

class ClipTextEvent(Event):
    text: str

class StateMachineTransitionEvent(Event):
    transition: int
    from_state: int
    to_state: int
    node: int
    from_name: str
    to_name: str

class TransitionFinishedEvent(Event):
    state_name: str

class Manager:
    def __init__(self, root: Optional[PathLike] = None) -> None: ...
    @property
    def root(self) -> Optional[str]: ...
    def load(self, source: Union[str, bytes, "os.PathLike[str]"], name: Optional[str] = None, *,
             root: Optional[PathLike] = None, strict: bool = True) -> str: ...
    def create(self, key: str) -> "Controller": ...
    def keys(self) -> List[str]: ...
    def __contains__(self, key: str) -> bool: ...
    def __len__(self) -> int: ...

ParameterValue = Union[int, float, Tuple[float, ...]]

class Controller:
    def set(self, name: str, value: Union[int, float, Sequence[float]]) -> None: ...
    def get(self, name: str) -> ParameterValue: ...
    @property
    def parameters(self) -> dict[str, ParameterValue]: ...
    def post(self, message: str) -> None: ...
    lod: int
    @property
    def max_lod(self) -> int: ...
    def update(self, dt_ms: float, full: bool = True) -> None: ...
    @property
    def state(self) -> Optional[str]: ...
    @property
    def state_id(self) -> Optional[int]: ...
    @property
    def active_nodes(self) -> List[int]: ...
    def events(self) -> List[Event]: ...
    def root_motion(self, scale: float = 1.0) -> RootMotion: ...
    def pose(self) -> np.ndarray: ...
    @property
    def positions(self) -> npt.NDArray[np.float32]: ...
    @property
    def rotations(self) -> npt.NDArray[np.float32]: ...
    @property
    def scales(self) -> npt.NDArray[np.float32]: ...
    @property
    def valid(self) -> npt.NDArray[np.bool_]: ...
    def model_pose(self) -> np.ndarray: ...
    @property
    def bone_count(self) -> int: ...
    @property
    def bone_names(self) -> List[str]: ...
    @property
    def parents(self) -> List[int]: ...
    def bone_index(self, name: str) -> int: ...
    def set_world_transform(self, position: Sequence[float],
                            rotation: Sequence[float] = (0.0, 0.0, 0.0, 1.0)) -> None: ...
    def seed(self, seed: int) -> None: ...
    @property
    def key(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Controller": ...
    def __exit__(self, *args: Any) -> None: ...

def update_many(controllers: Sequence[Controller], dt_ms: float, full: bool = True) -> None: ...

def import_file(path: PathLike, out_dir: PathLike, rate: float = 30, *,
                scale: Optional[float] = None, add_root: Optional[bool] = None,
                start: Optional[float] = None, end: Optional[float] = None,
                sidecar: Optional[PathLike] = None, skin: int = 0,
                more: Sequence[PathLike] = ()) -> ImportResult: ...
