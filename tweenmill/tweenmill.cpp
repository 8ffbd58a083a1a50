// The frame-interpolation plugin host. Its C interface is added here.
