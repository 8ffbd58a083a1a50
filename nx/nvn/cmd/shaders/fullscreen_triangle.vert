#version 450
// Three vertices cover the viewport: (-1,-1), (3,-1), (-1,3).
void main() {
    float u = float((gl_VertexIndex << 1) & 2);
    float w = float(gl_VertexIndex & 2);
    gl_Position = vec4(2.0 * u - 1.0, 2.0 * w - 1.0, 0.0, 1.0);
}
