"""The main job of gralven, as far as it is built: the shared layers that a
resource estimate stands on."""

import gralven
from gralven._gralven import _testing

print(f"gralven {gralven.__version__}")
