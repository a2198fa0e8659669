// The program of the pre-pass tests as the specialiser writes it: oPos = the rows c0..c3 applied to
// v0 (four DP4), oD0 = v1 (MOV).

void run_spec()
{
    vec4 Z = vec4(opaque_zero());
    vec4 R0 = Z;
    vec4 R1 = Z;
    vec4 R2 = Z;
    vec4 R3 = Z;
    vec4 R4 = Z;
    vec4 R5 = Z;
    vec4 R6 = Z;
    vec4 R7 = Z;
    vec4 R8 = Z;
    vec4 R9 = Z;
    vec4 R10 = Z;
    vec4 R11 = Z;
    vec4 R12 = vec4(Z.xyz, 1.0);
    vec4 R13 = fetch(0);
    vec4 R14 = fetch(1);
    vec4 R15 = Z;
    vec4 R16 = Z;
    vec4 R17 = Z;
    vec4 R18 = Z;
    vec4 R19 = Z;
    vec4 R20 = Z;
    vec4 R21 = Z;
    vec4 R22 = Z;
    vec4 R23 = Z;
    vec4 R24 = Z;
    vec4 R25 = Z;
    vec4 R26 = Z;
    vec4 R27 = Z;
    vec4 R28 = Z;
    vec4 R29 = Z;
    vec4 O0 = vec4(0.0);
    vec4 O1 = vec4(0.0);
    vec4 O2 = vec4(0.0);
    vec4 O3 = vec4(1.0);
    vec4 O4 = vec4(0.0);
    vec4 O5 = vec4(1.0);
    vec4 O6 = vec4(1.0, 0.0, 0.0, 0.0);
    vec4 O7 = vec4(1.0);
    vec4 O8 = vec4(0.0);
    vec4 O9 = vec4(0.0);
    vec4 O10 = vec4(0.0);
    vec4 O11 = vec4(0.0);
    vec4 O12 = vec4(0.0);
    vec4 O13 = vec4(0.0);
    vec4 O14 = vec4(0.0);
    vec4 O15 = vec4(0.0);
    {   // 0
        vec4 K = cread(0);
        vec4 A = R13;
        vec4 B = K;
        vec4 C = vec4(1.0);
        vec4 M = vec4(0.0), I = vec4(0.0);
        float d = mulz1(A.x, B.x) + mulz1(A.y, B.y);
        d = d + mulz1(A.z, B.z);
        d = d + mulz1(A.w, B.w);
        M = vec4(d);
        R12.x = M.x;
    }
    {   // 1
        vec4 K = cread(1);
        vec4 A = R13;
        vec4 B = K;
        vec4 C = vec4(1.0);
        vec4 M = vec4(0.0), I = vec4(0.0);
        float d = mulz1(A.x, B.x) + mulz1(A.y, B.y);
        d = d + mulz1(A.z, B.z);
        d = d + mulz1(A.w, B.w);
        M = vec4(d);
        R12.y = M.y;
    }
    {   // 2
        vec4 K = cread(2);
        vec4 A = R13;
        vec4 B = K;
        vec4 C = vec4(1.0);
        vec4 M = vec4(0.0), I = vec4(0.0);
        float d = mulz1(A.x, B.x) + mulz1(A.y, B.y);
        d = d + mulz1(A.z, B.z);
        d = d + mulz1(A.w, B.w);
        M = vec4(d);
        R12.z = M.z;
    }
    {   // 3
        vec4 K = cread(3);
        vec4 A = R13;
        vec4 B = K;
        vec4 C = vec4(1.0);
        vec4 M = vec4(0.0), I = vec4(0.0);
        float d = mulz1(A.x, B.x) + mulz1(A.y, B.y);
        d = d + mulz1(A.z, B.z);
        d = d + mulz1(A.w, B.w);
        M = vec4(d);
        R12.w = M.w;
    }
    {   // 4
        vec4 A = R14;
        vec4 B = vec4(1.0);
        vec4 C = vec4(1.0);
        vec4 M = vec4(0.0), I = vec4(0.0);
        M = A;
        O3 = M;
    }
    R[12] = R12;
    O[0] = O0;
    O[1] = O1;
    O[2] = O2;
    O[3] = O3;
    O[4] = O4;
    O[5] = O5;
    O[6] = O6;
    O[7] = O7;
    O[8] = O8;
    O[9] = O9;
    O[10] = O10;
    O[11] = O11;
    O[12] = O12;
    O[13] = O13;
    O[14] = O14;
    O[15] = O15;
}
