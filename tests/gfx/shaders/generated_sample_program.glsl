
// A specialised program as the specialiser writes one, for the test of the compute form:
// oPos = v0, oT0 = c1 + v1, oD0 = v1.
void run_spec() {
  vec4 Z = vec4(opaque_zero());
  R[12] = fetch(0) + Z;
  O[9] = cread(1) + fetch(1);
  O[3] = fetch(1);
}
