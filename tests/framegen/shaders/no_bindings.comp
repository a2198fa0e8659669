#version 450
// A compute shader without resources: valid with a pipeline layout whose set has no bindings.
layout(local_size_x = 1) in;
void main() {}
