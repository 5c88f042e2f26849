"""The sandbox of the end-to-end tests: real peers, scripted servers and the daemon, each
in the test's own namespaces. Its modules are imported by their plain names (conftest.py
puts this folder on the path): `import online`, `from daemon import Daemon`."""
